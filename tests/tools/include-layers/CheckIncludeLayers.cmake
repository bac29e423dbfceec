# Fails when a source file includes a header from a layer above its own.
#
#   cmake -DSOURCE_DIR=<repository root> -P CheckIncludeLayers.cmake
#
# Dependencies point one way: Platform -> Core -> Hub -> model families -> services. Every folder of
# those trees sits at a level below; a file may include headers of its own unit and of units at lower
# levels, never of its level or above. Folders of the same level are peers and stay independent of
# each other. An entry covers its subfolders unless it is written "=folder" (that folder's own files
# only); a third field names the unit an entry belongs to, when it is not the folder itself. A folder
# no entry covers is an error too, so that a new folder gets a place on purpose.
#
# A level written "12.3" is the third layer inside level 12: such layers order the folders of one
# folder among themselves (12.1 below 12.3), and as a whole they are a peer of the folders at level
# 12, below level 13 and above level 11.
#
# Every include is seen, whichever way it is written: "Sonaric/Core/X.hpp" and <Sonaric/Core/X.hpp>
# from the repository root, and a path relative to the including file ("X.hpp", "../Core/X.hpp") when
# such a file exists. An include that reaches a file of the repository outside the checked trees
# (tests/, tools/, ...) is an error as well.

cmake_minimum_required(VERSION 3.25)

set(LAYERS
  # Platform stand-ins.
  "10 Platform/Foundation"
  "11 Platform/Logging"
  "11 Platform/Concurrency"
  "11 Platform/Crypto"
  "12 Platform/Audio"
  "12 Platform/Networking"
  "12 Platform/Widgets"
  "12 Platform/XPC"
  # The CoreML stand-in, from what the kernels run on up to the bundles: the element types and their
  # conversions; the public objects (multi-arrays, feature values, models, states) at the folder's
  # root; the program tree with its weight files; the executor; its operations; the bundle formats,
  # the loader and the writer.
  "12.1 Platform/CoreML/Compute"
  "12.2 Platform/CoreML/Runtime"
  "12.3 =Platform/CoreML"
  "12.4 Platform/CoreML/Mil"
  "12.5 Platform/CoreML/Executor"
  "12.6 Platform/CoreML/Ops"
  "12.7 Platform/CoreML/Bundle"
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
  # boosting share (results, errors, model I/O) sits beside ASR, below every family: vocabulary
  # boosting builds on it, the live recognisers and Canary build on vocabulary boosting, and the
  # voice activity detector and the CAM++ speaker embedder raise its recognition error.
  "40 Sonaric/ASRShared"
  "40 =Sonaric/ASR/Streaming"
  "40 Sonaric/Clustering"
  "40 Sonaric/Diarization/Online"
  "40 Sonaric/Enhancement"
  "40 Sonaric/FormOptions"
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
  # Synthesis: the text front end (with the family errors that shared pieces raise and the front ends
  # name) below the runtime the synthesisers share, both below the grapheme-to-phoneme converters,
  # and all of them below the engines. The engines are peers: none uses another. Ferrady belongs to
  # the Kokoro family, whose English front end and phoneme vocabulary it speaks through.
  "40 Sonaric/TTS/FrontEnd"
  "41 Sonaric/TTS/Runtime"
  "42 Sonaric/TTS/G2P"
  "43 Sonaric/TTS/Kokoro"
  "43 Sonaric/TTS/Ferrady Sonaric/TTS/Kokoro"
  "43 Sonaric/TTS/Chatterbox"
  "43 Sonaric/TTS/LuxTTS"
  "43 Sonaric/TTS/NeuTTS"
  "43 Sonaric/TTS/PocketTTS"
  "43 Sonaric/TTS/Prosel"
  "43 Sonaric/TTS/StyleTTS2"
  "43 Sonaric/TTS/Supertonic3"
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

# Whether rank <lower> lies below rank <upper>, compared part by part: "12.3" is below "12.5" and
# "13", "11" below "12.3"; a rank that begins the other ("12" and "12.3") is its peer. Answers are
# remembered per pair.
function(rank_below lower upper out)
  string(MAKE_C_IDENTIFIER "${lower}_${upper}" pair_key)
  get_property(known GLOBAL PROPERTY BELOW_${pair_key} SET)
  if(known)
    get_property(answer GLOBAL PROPERTY BELOW_${pair_key})
    set(${out} ${answer} PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "." ";" lower_parts "${lower}")
  string(REPLACE "." ";" upper_parts "${upper}")
  list(LENGTH lower_parts lower_count)
  list(LENGTH upper_parts upper_count)
  set(answer FALSE)
  set(index 0)
  while(index LESS lower_count AND index LESS upper_count)
    list(GET lower_parts ${index} l)
    list(GET upper_parts ${index} u)
    if(l LESS u)
      set(answer TRUE)
      break()
    elseif(l GREATER u)
      break()
    endif()
    math(EXPR index "${index} + 1")
  endwhile()
  set_property(GLOBAL PROPERTY BELOW_${pair_key} ${answer})
  set(${out} ${answer} PARENT_SCOPE)
endfunction()

# The repository path of the file an include names, in <out> (empty for a header from outside the
# repository, such as the standard library's). A quoted include is looked for beside the including
# file first, then from the repository root; one in angle brackets from the repository root only.
# A path under a checked root is taken as named even where no such file exists (the compiler then
# fails on it).
function(resolve_include file_folder delimiter header out)
  set(resolved "")
  if(delimiter STREQUAL "\"")
    get_filename_component(beside "${header}" ABSOLUTE BASE_DIR "${SOURCE_DIR}/${file_folder}")
    if(EXISTS "${beside}" AND NOT IS_DIRECTORY "${beside}")
      file(RELATIVE_PATH resolved "${SOURCE_DIR}" "${beside}")
    endif()
  endif()
  if(resolved STREQUAL "")
    get_filename_component(from_root "${header}" ABSOLUTE BASE_DIR "${SOURCE_DIR}")
    file(RELATIVE_PATH relative "${SOURCE_DIR}" "${from_root}")
    if(relative MATCHES "^(${roots_alternation})/")
      set(resolved "${relative}")
    elseif(NOT relative MATCHES "^\\.\\./" AND EXISTS "${from_root}" AND NOT IS_DIRECTORY "${from_root}")
      set(resolved "${relative}")
    endif()
  endif()
  set(${out} "${resolved}" PARENT_SCOPE)
endfunction()

string(JOIN "|" roots_alternation ${CHECKED_ROOTS})
string(JOIN ", " checked_roots_text ${CHECKED_ROOTS})
set(include_pattern "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]+)[\">]")
set(violations 0)
set(include_count 0)
foreach(file IN LISTS files)
  get_filename_component(folder "${file}" DIRECTORY)
  place("${folder}" from)
  if(from_RANK STREQUAL "")
    violation("${file}: its folder ${folder} has no place in the layers")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "${include_pattern}")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "${include_pattern}")
      continue()
    endif()
    set(delimiter "${CMAKE_MATCH_1}")
    set(written "${CMAKE_MATCH_2}")
    resolve_include("${folder}" "${delimiter}" "${written}" header)
    if(header STREQUAL "")
      continue()
    endif()
    math(EXPR include_count "${include_count} + 1")
    if(NOT header MATCHES "^(${roots_alternation})/")
      violation("${file}: includes ${header}, which lies outside the layers (${checked_roots_text})")
      continue()
    endif()
    get_filename_component(header_folder "${header}" DIRECTORY)
    place("${header_folder}" to)
    if(to_RANK STREQUAL "")
      violation("${file}: includes ${header}, whose folder has no place in the layers")
      continue()
    endif()
    if(to_UNIT STREQUAL from_UNIT)
      continue()
    endif()
    rank_below("${to_RANK}" "${from_RANK}" below)
    if(NOT below)
      set(shown "${header}")
      if(delimiter STREQUAL "<")
        set(shown "${header} (written <${written}>)")
      elseif(NOT written STREQUAL header)
        set(shown "${header} (written \"${written}\")")
      endif()
      string(CONCAT text "${file} (level ${from_RANK}, ${from_UNIT}) includes ${shown} "
                         "(level ${to_RANK}, ${to_UNIT}): an include must point to a lower level")
      violation("${text}")
    endif()
  endforeach()
endforeach()

list(LENGTH files file_count)
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) against the layers in ${file_count} files")
endif()
message(STATUS "${include_count} includes of ${file_count} files follow the layers")
