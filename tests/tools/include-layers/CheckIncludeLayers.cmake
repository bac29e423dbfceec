# Fails when a source file includes a header from a layer above its own.
#
#   cmake -DSOURCE_DIR=<repository root> -P CheckIncludeLayers.cmake
#
# Dependencies point one way: Platform -> Core -> Hub -> model families -> services. Every folder of
# those trees sits at a level below; a file may include headers of its own unit and of units at lower
# levels, never of its level or above. Folders of the same level are peers and stay independent of
# each other. An entry covers its subfolders unless it is written "=folder" (that folder's own files
# only). A folder no entry covers is an error too, so that a new folder gets a place on purpose.

set(LAYERS
  # Platform stand-ins.
  "10 Platform/Foundation"
  "11 Platform/Logging"
  "11 Platform/Concurrency"
  "11 Platform/Crypto"
  "12 Platform/CoreML"
  "12 Platform/Audio"
  "12 Platform/Networking"
  "12 Platform/Widgets"
  "12 Platform/XPC"
  "13 Platform/Capture"
  # The framework's core.
  "20 =Sonaric"
  "20 Sonaric/Core"
  "21 Sonaric/Core/Audio"
  # The model hub: its catalogue holds the values (repositories, file names, model variants) the
  # families pick from.
  "30 Sonaric/Hub/Catalogue"
  "30 Sonaric/Hub/Transport"
  "31 Sonaric/Hub/Repository"
  "32 =Sonaric/Hub"
  # Model families, in the order they may build on each other. What the recognisers and vocabulary
  # boosting share (results, errors, model I/O) is below both: vocabulary boosting builds on it, the
  # live recognisers and Canary build on vocabulary boosting.
  "40 Sonaric/ASR/Shared"
  "40 =Sonaric/ASR/Streaming"
  "40 Sonaric/Clustering"
  "40 Sonaric/Diarization/Online"
  "40 Sonaric/Enhancement"
  "40 Sonaric/FormOptions"
  "40 Sonaric/TTS/Runtime"
  "41 Sonaric/ASR/Batch"
  "41 Sonaric/ASR/CTC"
  "41 Sonaric/Vocabulary"
  "41 Sonaric/Diarization/Offline"
  "41 =Sonaric/Diarization/Streaming"
  "41 Sonaric/VAD"
  "42 Sonaric/ASR/Streaming/EOU"
  "42 Sonaric/ASR/Streaming/Nemotron"
  "42 Sonaric/ASR/Streaming/Unified"
  "42 Sonaric/ASR/Canary"
  "42 Sonaric/ASR/Cohere"
  "42 Sonaric/ASR/Paraformer"
  "42 Sonaric/ASR/SenseVoice"
  "42 Sonaric/Diarization/Streaming/LSEEND"
  "43 Sonaric/ASR/Streaming/Multilingual"
  "43 Sonaric/ASR/Streaming/Variants"
  "44 Sonaric/ASR/Streaming/SlidingWindow"
  # Synthesis: the text front ends (with Kokoro's error and variants, which they raise and name) are
  # below the grapheme-to-phoneme converters, both below Kokoro, which drives them, and Kokoro below
  # the synthesisers that borrow its front end and multi-array helpers.
  "41 Sonaric/TTS/FrontEnd"
  "42 Sonaric/TTS/G2P"
  "43 Sonaric/TTS/Kokoro"
  "44 Sonaric/TTS/Chatterbox"
  "44 Sonaric/TTS/StyleTTS2"
  "44 Sonaric/TTS/Ferrady"
  "44 Sonaric/TTS/PocketTTS"
  "45 Sonaric/TTS/NeuTTS"
  "45 Sonaric/TTS/LuxTTS"
  "45 Sonaric/TTS/Prosel"
  "45 Sonaric/TTS/Supertonic3"
  # Services.
  "90 HalvaneSpeech"
  "90 HalvaneCamera"
  "90 HalvaneActivities"
)
set(CHECKED_ROOTS Platform Sonaric HalvaneSpeech HalvaneCamera HalvaneActivities)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<repository root> -P CheckIncludeLayers.cmake")
endif()

set(entry_folders "")
foreach(line IN LISTS LAYERS)
  string(REPLACE " " ";" fields "${line}")
  list(GET fields 0 rank)
  list(GET fields 1 folder)
  list(LENGTH fields count)
  if(count GREATER 2)
    list(GET fields 2 unit)
  else()
    string(REGEX REPLACE "^=" "" unit "${folder}")
  endif()
  string(MAKE_C_IDENTIFIER "${folder}" key)
  set(RANK_${key} ${rank})
  set(UNIT_${key} ${unit})
  list(APPEND entry_folders "${folder}")
endforeach()

# The entry covering a folder: an exact "=folder" entry, else the longest entry that is the folder or
# one of its parents. Sets <out>_RANK and <out>_UNIT, or leaves them empty. Answers are remembered per
# folder, as most folders are asked about many times.
function(place folder out)
  string(MAKE_C_IDENTIFIER "${folder}" folder_key)
  get_property(known GLOBAL PROPERTY PLACED_${folder_key} SET)
  if(known)
    get_property(answer GLOBAL PROPERTY PLACED_${folder_key})
    list(GET answer 0 rank)
    list(GET answer 1 unit)
    set(${out}_RANK "${rank}" PARENT_SCOPE)
    set(${out}_UNIT "${unit}" PARENT_SCOPE)
    return()
  endif()
  set(best "")
  set(best_length -1)
  foreach(entry IN LISTS entry_folders)
    if(entry MATCHES "^=(.*)$")
      if(folder STREQUAL CMAKE_MATCH_1)
        set(best "${entry}")
        break()
      endif()
    elseif(folder STREQUAL entry OR folder MATCHES "^${entry}/")
      string(LENGTH "${entry}" length)
      if(length GREATER best_length)
        set(best "${entry}")
        set(best_length ${length})
      endif()
    endif()
  endforeach()
  set(rank "")
  set(unit "")
  if(NOT best STREQUAL "")
    string(MAKE_C_IDENTIFIER "${best}" key)
    set(rank ${RANK_${key}})
    set(unit ${UNIT_${key}})
  endif()
  set_property(GLOBAL PROPERTY PLACED_${folder_key} "${rank};${unit}")
  set(${out}_RANK "${rank}" PARENT_SCOPE)
  set(${out}_UNIT "${unit}" PARENT_SCOPE)
endfunction()

set(files "")
foreach(root IN LISTS CHECKED_ROOTS)
  file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${root}/*.hpp" "${SOURCE_DIR}/${root}/*.cpp"
       "${SOURCE_DIR}/${root}/*.h" "${SOURCE_DIR}/${root}/*.inl")
  list(APPEND files ${found})
endforeach()
list(SORT files)

# Reports one violation; the run fails at the end, after all of them are listed.
macro(violation text)
  message(NOTICE "${text}")
  math(EXPR violations "${violations} + 1")
endmacro()

string(JOIN "|" roots_alternation ${CHECKED_ROOTS})
set(violations 0)
foreach(file IN LISTS files)
  get_filename_component(folder "${file}" DIRECTORY)
  place("${folder}" from)
  if(from_RANK STREQUAL "")
    violation("${file}: its folder ${folder} has no place in the layers")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${roots_alternation})/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
    get_filename_component(header_folder "${header}" DIRECTORY)
    place("${header_folder}" to)
    if(to_RANK STREQUAL "")
      violation("${file}: includes ${header}, whose folder has no place in the layers")
      continue()
    endif()
    if(NOT to_UNIT STREQUAL from_UNIT AND NOT to_RANK LESS from_RANK)
      string(CONCAT text "${file} (level ${from_RANK}, ${from_UNIT}) includes ${header} "
                         "(level ${to_RANK}, ${to_UNIT}): an include must point to a lower level")
      violation("${text}")
    endif()
  endforeach()
endforeach()

list(LENGTH files file_count)
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) against the layers in ${file_count} files")
endif()
message(STATUS "includes of ${file_count} files follow the layers")
