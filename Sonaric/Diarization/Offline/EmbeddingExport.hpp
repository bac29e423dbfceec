#pragma once
// Writes every speaker embedding of a run, with its place in the audio and its assigned speaker, to
// a JSON file: one compact array of objects with the keys "chunkIndex", "speakerIndex",
// "startFrame", "endFrame", "startTime", "endTime", "embedding256", "rho128" and "cluster", in that
// order, numbers in their shortest round-trip form at the field's width. Nothing reads the file back.

#include <cstdint>
#include <string>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Offline/TimedEmbedding.hpp"

namespace sonaric {

// The whole document, or PlatformError (Cocoa domain, coder invalid value) when a value is NaN or
// infinite. "cluster" is assignments[i], or -1 for an embedding without an assignment.
std::string encodeEmbeddingExport(const std::vector<TimedEmbedding>& timedEmbeddings,
                                  const std::vector<std::int64_t>& assignments);

// Encodes, then replaces the file at `path` (relative to the working directory) with the document,
// and logs "Exported <n> embeddings to <path>" at info level. Fails with the encoder's error before
// touching the file, or with the file system's error (Cocoa file-write codes, the POSIX error
// underneath); a failed write leaves any previous file as it was.
void exportEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<std::int64_t>& assignments,
                      const std::string& path, const AppLogger& logger);

}  // namespace sonaric
