# Runs the layer check on small trees made for the purpose: one that follows the layers, written in
# every way an include can be written, and trees with one kind of fault each, which the check must
# report with the file, the header and the levels.
#
#   cmake -DCHECK=<CheckIncludeLayers.cmake> -DWORK_DIR=<scratch folder> -P CheckIncludeLayersTests.cmake
#
# A tree is a list of "path" (an empty file) or "path line" entries (a file holding that one line).

cmake_minimum_required(VERSION 3.25)

if(NOT CHECK OR NOT WORK_DIR)
  message(FATAL_ERROR "usage: cmake -DCHECK=<script> -DWORK_DIR=<folder> -P CheckIncludeLayersTests.cmake")
endif()

set(failures "")

# run_case(<name> PASS | FAIL <count> FILES <entry>... [MESSAGES <text>...])
# Each MESSAGES text must appear in the check's output, and a failing run must count <count>
# violations.
function(run_case name outcome)
  cmake_parse_arguments(ARG "" "" "FILES;MESSAGES" ${ARGN})
  set(expected_count "")
  if(outcome STREQUAL "FAIL")
    list(GET ARG_UNPARSED_ARGUMENTS 0 expected_count)
  endif()
  set(tree "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${tree}")
  foreach(entry IN LISTS ARG_FILES)
    string(FIND "${entry}" " " space)
    if(space EQUAL -1)
      file(WRITE "${tree}/${entry}" "")
    else()
      string(SUBSTRING "${entry}" 0 ${space} path)
      math(EXPR rest "${space} + 1")
      string(SUBSTRING "${entry}" ${rest} -1 line)
      file(WRITE "${tree}/${path}" "${line}\n")
    endif()
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${tree}" -P "${CHECK}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  file(REMOVE_RECURSE "${tree}")

  set(problems "")
  if(outcome STREQUAL "PASS" AND NOT result EQUAL 0)
    list(APPEND problems "the check failed on a tree that follows the layers")
  elseif(outcome STREQUAL "FAIL")
    if(result EQUAL 0)
      list(APPEND problems "the check passed")
    elseif(NOT output MATCHES "(^|\n)[ \t]*${expected_count} include\\(s\\) against the layers")
      list(APPEND problems "the check did not count ${expected_count} violation(s)")
    endif()
  endif()
  foreach(text IN LISTS ARG_MESSAGES)
    string(FIND "${output}" "${text}" found)
    if(found EQUAL -1)
      list(APPEND problems "no \"${text}\"")
    endif()
  endforeach()
  if(problems)
    string(JOIN "; " listed ${problems})
    set(failures "${failures}\n${name}: ${listed}\n--- output ---\n${output}--------------" PARENT_SCOPE)
  else()
    message(STATUS "${name}: as expected")
  endif()
endfunction()

# Every way of writing an include that follows the layers.
run_case(follows PASS
  FILES
    "Platform/Foundation/Text.hpp"
    "Platform/Audio/Buffer.hpp"
    "Platform/Capture/Frames.cpp #include \"Platform/CoreML/Bundle/Loader.hpp\""
    "Platform/CoreML/Compute/Vector.hpp #include <Platform/Foundation/Text.hpp>"
    "Platform/CoreML/Runtime/Element.hpp #include \"../Compute/Vector.hpp\""
    "Platform/CoreML/Array.hpp #include \"Runtime/Element.hpp\""
    "Platform/CoreML/Mil/Program.hpp #include \"Platform/CoreML/Array.hpp\""
    "Platform/CoreML/Executor/Graph.hpp #include <Platform/CoreML/Mil/Program.hpp>"
    "Platform/CoreML/Ops/Linear.cpp #include \"../Executor/Graph.hpp\""
    "Platform/CoreML/Bundle/Loader.hpp #include \"Platform/CoreML/Ops/Common.hpp\""
    "Platform/CoreML/Ops/Common.hpp #include \"Linear.hpp\""
    "Platform/CoreML/Ops/Linear.hpp #include <vector>"
    "Sonaric/Core/Mel.cpp #include \"nlohmann/json.hpp\""
    "Sonaric/TTS/FrontEnd/Error.hpp"
    "Sonaric/TTS/Runtime/Arrays.hpp #include \"../FrontEnd/Error.hpp\""
    "Sonaric/TTS/Kokoro/Vocab.hpp #include \"Sonaric/TTS/Runtime/Arrays.hpp\""
    "Sonaric/TTS/Ferrady/Store.cpp #include \"Sonaric/TTS/Kokoro/Vocab.hpp\""
    "Sonaric/TTS/NeuTTS/Synthesizer.cpp #include <Sonaric/TTS/Runtime/Arrays.hpp>"
  MESSAGES "follow the layers")

# One synthesis engine taking from another, however the include is written.
run_case(engines-are-peers FAIL 3
  FILES
    "Sonaric/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"
    "Sonaric/TTS/Chatterbox/ChatterboxArrays.hpp"
    "Sonaric/TTS/Kokoro/KokoroAneMultiArray.hpp"
    "Sonaric/TTS/LuxTTS/LuxTtsSynthesizer.cpp #include <Sonaric/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp>"
    "Sonaric/TTS/NeuTTS/NeuTtsSynthesizer.cpp #include \"../Chatterbox/ChatterboxArrays.hpp\""
    "Sonaric/TTS/PocketTTS/PocketTtsKVCache.cpp #include \"Sonaric/TTS/Kokoro/KokoroAneMultiArray.hpp\""
  MESSAGES
    "Sonaric/TTS/LuxTTS/LuxTtsSynthesizer.cpp (level 43, Sonaric/TTS/LuxTTS) includes Sonaric/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp (written <Sonaric/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp>) (level 43, Sonaric/TTS/StyleTTS2)"
    "Sonaric/TTS/NeuTTS/NeuTtsSynthesizer.cpp (level 43, Sonaric/TTS/NeuTTS) includes Sonaric/TTS/Chatterbox/ChatterboxArrays.hpp (written \"../Chatterbox/ChatterboxArrays.hpp\") (level 43, Sonaric/TTS/Chatterbox)"
    "Sonaric/TTS/PocketTTS/PocketTtsKVCache.cpp (level 43, Sonaric/TTS/PocketTTS) includes Sonaric/TTS/Kokoro/KokoroAneMultiArray.hpp (level 43, Sonaric/TTS/Kokoro)")

# Includes that point up, written in angle brackets or relative to the including file (beside it or
# through a parent folder).
run_case(upward-written-otherwise FAIL 3
  FILES
    "Sonaric/Core/Audio/Resampler.hpp"
    "Sonaric/Hub/Catalogue/Repo.hpp"
    "Sonaric/Core/Mel.cpp #include \"Audio/Resampler.hpp\""
    "Sonaric/Core/Models.cpp #include <Sonaric/Hub/Catalogue/Repo.hpp>"
    "Platform/Foundation/Paths.cpp #include \"../../Sonaric/Core/Audio/Resampler.hpp\""
  MESSAGES
    "Sonaric/Core/Mel.cpp (level 20, Sonaric/Core) includes Sonaric/Core/Audio/Resampler.hpp (written \"Audio/Resampler.hpp\") (level 21, Sonaric/Core/Audio)"
    "Sonaric/Core/Models.cpp (level 20, Sonaric/Core) includes Sonaric/Hub/Catalogue/Repo.hpp (written <Sonaric/Hub/Catalogue/Repo.hpp>) (level 30, Sonaric/Hub/Catalogue)"
    "Platform/Foundation/Paths.cpp (level 10, Platform/Foundation) includes Sonaric/Core/Audio/Resampler.hpp")

# The folders of the CoreML stand-in are layers of their own, each pair one way, and as a whole a
# peer of the other platform folders of its level.
run_case(coreml-layers FAIL 5
  FILES
    "Platform/CoreML/Half.hpp"
    "Platform/CoreML/Bundle/BundleFiles.hpp"
    "Platform/CoreML/Ops/Registration.hpp"
    "Platform/CoreML/Runtime/Element.hpp"
    "Platform/Audio/Buffer.hpp"
    "Platform/CoreML/Compute/Vector.cpp #include \"Platform/CoreML/Half.hpp\""
    "Platform/CoreML/Executor/Graph.cpp #include \"Platform/CoreML/Bundle/BundleFiles.hpp\""
    "Platform/CoreML/Executor/OpRegistry.cpp #include \"../Ops/Registration.hpp\""
    "Platform/CoreML/Mil/DataType.hpp #include <Platform/CoreML/Runtime/Element.hpp>"
    "Platform/CoreML/Runtime/Element.cpp #include \"../Mil/DataType.hpp\""
    "Platform/CoreML/Compute/Samples.cpp #include \"Platform/Audio/Buffer.hpp\""
  MESSAGES
    "Platform/CoreML/Compute/Vector.cpp (level 12.1, Platform/CoreML/Compute) includes Platform/CoreML/Half.hpp (level 12.3, Platform/CoreML)"
    "Platform/CoreML/Executor/Graph.cpp (level 12.5, Platform/CoreML/Executor) includes Platform/CoreML/Bundle/BundleFiles.hpp (level 12.7, Platform/CoreML/Bundle)"
    "Platform/CoreML/Executor/OpRegistry.cpp (level 12.5, Platform/CoreML/Executor) includes Platform/CoreML/Ops/Registration.hpp"
    "Platform/CoreML/Runtime/Element.cpp (level 12.2, Platform/CoreML/Runtime) includes Platform/CoreML/Mil/DataType.hpp"
    "Platform/CoreML/Compute/Samples.cpp (level 12.1, Platform/CoreML/Compute) includes Platform/Audio/Buffer.hpp (level 12, Platform/Audio)")

# What the recognisers share sits beside ASR: a family that includes a recogniser's folder still
# fails, and so does a folder nobody placed, every time it is met (each listed, none stopping the run).
run_case(recognition-shared FAIL 4
  FILES
    "Sonaric/ASRShared/ASRError.hpp"
    "Sonaric/ASR/Batch/AsrManager.hpp"
    "Sonaric/VAD/FsmnVadManager.cpp #include \"Sonaric/ASRShared/ASRError.hpp\""
    "Sonaric/Vocabulary/Rescorer.cpp #include \"Sonaric/ASR/Batch/AsrManager.hpp\""
    "Sonaric/ASR/Shared/ASRResult.hpp"
    "Sonaric/ASR/Shared/TdtModelIO.hpp #include \"ASRResult.hpp\""
    "Sonaric/VAD/VadManager.cpp #include \"Sonaric/ASR/Shared/ASRResult.hpp\""
  MESSAGES
    "Sonaric/Vocabulary/Rescorer.cpp (level 41, Sonaric/Vocabulary) includes Sonaric/ASR/Batch/AsrManager.hpp (level 41, Sonaric/ASR/Batch)"
    "Sonaric/ASR/Shared/ASRResult.hpp: its folder Sonaric/ASR/Shared has no place in the layers"
    "Sonaric/ASR/Shared/TdtModelIO.hpp: its folder Sonaric/ASR/Shared has no place in the layers"
    "Sonaric/VAD/VadManager.cpp: includes Sonaric/ASR/Shared/ASRResult.hpp, whose folder has no place in the layers")

# A library that includes a file of the repository outside the checked trees.
run_case(outside-the-layers FAIL 2
  FILES
    "tests/Support/Scratch/ScratchFolder.hpp"
    "tools/synthesize/Options.hpp"
    "Sonaric/Core/Scratch.cpp #include \"tests/Support/Scratch/ScratchFolder.hpp\""
    "HalvaneSpeech/Main.cpp #include \"../tools/synthesize/Options.hpp\""
  MESSAGES
    "Sonaric/Core/Scratch.cpp: includes tests/Support/Scratch/ScratchFolder.hpp, which lies outside the layers"
    "HalvaneSpeech/Main.cpp: includes tools/synthesize/Options.hpp, which lies outside the layers")

file(REMOVE_RECURSE "${WORK_DIR}")
if(failures)
  message(FATAL_ERROR "the layer check missed what it must find:${failures}")
endif()
