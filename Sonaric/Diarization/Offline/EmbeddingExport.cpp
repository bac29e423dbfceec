/*
 * Serialises timed embeddings and their cluster labels into one JSON array and writes it to disk.
 * encodeEmbeddingExport builds the whole document in memory, one object per embedding with a fixed
 * key order. exportEmbeddings encodes first, then replaces the file at the path in one atomic step
 * and logs how many embeddings it wrote.
 */
#include "Sonaric/Diarization/Offline/EmbeddingExport.hpp"

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"

namespace sonaric {

namespace {

// Writes a vector as a JSON array of its elements in order; the caller must already have written
// the key.
template <class T>
void writeArray(platform::JSON::Writer& writer, const std::vector<T>& values) {
    writer.beginArray();
    for (T value : values) writer.value(value);
    writer.endArray();
}

}  // namespace

std::string encodeEmbeddingExport(const std::vector<TimedEmbedding>& timedEmbeddings,
                                  const std::vector<std::int64_t>& assignments) {
    platform::JSON::Writer writer;
    writer.beginArray();
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const TimedEmbedding& e = timedEmbeddings[i];
        writer.beginObject();
        writer.key("chunkIndex").value(e.chunkIndex);
        writer.key("speakerIndex").value(e.speakerIndex);
        writer.key("startFrame").value(e.startFrame);
        writer.key("endFrame").value(e.endFrame);
        writer.key("startTime").value(e.startTime);
        writer.key("endTime").value(e.endTime);
        writer.key("embedding256");
        writeArray(writer, e.embedding256);
        writer.key("rho128");
        writeArray(writer, e.rho128);
        // Embeddings beyond the end of the assignments list get cluster -1, so a shorter list is
        // never read out of range.
        writer.key("cluster").value(i < assignments.size() ? assignments[i] : std::int64_t{-1});
        writer.endObject();
    }
    writer.endArray();
    // Moves the finished text out of the writer instead of copying it.
    return std::move(writer).take();
}

void exportEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<std::int64_t>& assignments,
                      const std::string& path, const AppLogger& logger) {
    // The document is fully encoded before writeFile runs, so an encoding error leaves the file at
    // path as it was.
    const std::string document = encodeEmbeddingExport(timedEmbeddings, assignments);
    // Replaced through a temporary file: a failed write leaves the previous file (or none), never a
    // truncated export that a reader could not tell from a complete one.
    platform::FileIO::writeFile(path, document, {.atomic = true});
    logger.info("Exported " + std::to_string(timedEmbeddings.size()) + " embeddings to " + path);
}

}  // namespace sonaric
