# Code that reads outside input, checked two ways: its tests once more with
# AddressSanitizer and UBSan over the code's own sources, and a libFuzzer
# target per reader run for a bounded time, seeded with committed captures
# and small real files and given a dictionary of its tokens.

find_package(pugixml REQUIRED)

set(_qw_log_sources ${PROJECT_SOURCE_DIR}/outside/log/PZLog.cpp ${PROJECT_SOURCE_DIR}/outside/log/PZConfig.cpp
  ${PROJECT_SOURCE_DIR}/platform/Paths.cpp ${PROJECT_SOURCE_DIR}/platform/FolderRule.cpp
  ${PROJECT_SOURCE_DIR}/platform/RegularFile.cpp ${PROJECT_SOURCE_DIR}/platform/Fd.cpp)
set(_qw_common_sources
  ${PROJECT_SOURCE_DIR}/common/FourCC.cpp ${PROJECT_SOURCE_DIR}/common/Guid.cpp
  ${PROJECT_SOURCE_DIR}/common/OutputFolder.cpp ${PROJECT_SOURCE_DIR}/common/WideFileUtils.cpp)
set(_qw_tasklist_sources ${PROJECT_SOURCE_DIR}/core/TaskListFile.cpp ${PROJECT_SOURCE_DIR}/core/TaskFields.cpp
  ${PROJECT_SOURCE_DIR}/core/TaskListNodes.cpp ${PROJECT_SOURCE_DIR}/core/TaskListReader.cpp
  ${PROJECT_SOURCE_DIR}/core/TaskListScanner.cpp ${PROJECT_SOURCE_DIR}/core/TaskListWriter.cpp
  ${PROJECT_SOURCE_DIR}/core/TaskFiles.cpp ${PROJECT_SOURCE_DIR}/core/TaskRecord.cpp)
set(_qw_repair_sources ${PROJECT_SOURCE_DIR}/repair/ByteIO.cpp ${PROJECT_SOURCE_DIR}/repair/FlvRepair.cpp
  ${PROJECT_SOURCE_DIR}/platform/Fd.cpp)
set(_qw_language_sources ${PROJECT_SOURCE_DIR}/outside/language/PZLanguage.cpp)
set(_qw_sniffer_sources
  ${PROJECT_SOURCE_DIR}/sniffer/Decode.cpp ${PROJECT_SOURCE_DIR}/sniffer/Recognise.cpp
  ${PROJECT_SOURCE_DIR}/sniffer/HttpCheck.cpp ${PROJECT_SOURCE_DIR}/platform/WorkerThread.cpp)

# ---- the tests, sanitized

# qw_add_sanitized_gtest(NAME n SOURCES tests-and-code... LIBS libs...): a
# gtest program whose every listed source is instrumented; the libraries it
# links are not.
function(qw_add_sanitized_gtest)
  cmake_parse_arguments(S "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${S_NAME} ${S_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/gtest_main.cpp)
  # The sanitizers' extra code makes GCC see uninitialised reads in the
  # standard library's std::regex that are not there.
  target_compile_options(${S_NAME} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                         -fno-omit-frame-pointer -Wno-maybe-uninitialized)
  target_link_options(${S_NAME} PRIVATE -fsanitize=address,undefined)
  target_link_libraries(${S_NAME} PRIVATE ${S_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  target_compile_definitions(${S_NAME} PRIVATE QW_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QW_BIN_DIR="${QW_BIN_DIR}"
                             QW_PROGRAM_VERSION="1.0.0.1")
  target_include_directories(${S_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${S_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Instrumented conversions run several times slower: a loaded 2-core
  # machine needs the longer limit.
  gtest_discover_tests(${S_NAME} TEST_PREFIX "sanitized."
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 900 LABELS sanitize)
endfunction()

qw_add_sanitized_gtest(NAME sanitized_repair_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/repair/byteio_test.cpp ${PROJECT_SOURCE_DIR}/tests/repair/flv_repair_test.cpp
          ${_qw_repair_sources})

qw_add_sanitized_gtest(NAME sanitized_settings_language_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/outside/log/config_test.cpp ${PROJECT_SOURCE_DIR}/tests/outside/log/log_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/outside/language/language_test.cpp
          ${_qw_log_sources} ${_qw_language_sources} ${_qw_common_sources}
  LIBS pugixml::pugixml)

qw_add_sanitized_gtest(NAME sanitized_tasklist_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/core/tasklistfile_test.cpp ${PROJECT_SOURCE_DIR}/tests/core/taskfiles_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/platform/regularfile_test.cpp ${_qw_tasklist_sources} ${_qw_log_sources}
          ${_qw_common_sources}
  LIBS pugixml::pugixml)

qw_add_sanitized_gtest(NAME sanitized_sniffer_parse_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/sniffer/decode_test.cpp ${PROJECT_SOURCE_DIR}/tests/sniffer/recognise_test.cpp
          ${_qw_sniffer_sources}
  LIBS PZ_Log common curl)

# Workers outliving their owners: a touch of freed memory fails here.
qw_add_sanitized_gtest(NAME sanitized_sniffer_stop_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/sniffer/left_behind_test.cpp ${PROJECT_SOURCE_DIR}/tests/sniffer/NetHarness.cpp
          ${_qw_sniffer_sources} ${PROJECT_SOURCE_DIR}/sniffer/MmsValidate.cpp
          ${PROJECT_SOURCE_DIR}/sniffer/ParseNetPackage.cpp ${PROJECT_SOURCE_DIR}/sniffer/ReportChannel.cpp
          ${PROJECT_SOURCE_DIR}/sniffer/SocketOwner.cpp ${PROJECT_SOURCE_DIR}/sniffer/OpeningWatch.cpp
  LIBS PZ_Log IPC platform common curl)

# ---- the fuzz targets: clang with libFuzzer is required

# Pinned to the version whose libFuzzer runtime scripts/install-deps.sh installs.
find_program(QW_FUZZ_CLANGXX_14 NAMES clang++-14)
set(QW_FUZZ_CLANGXX ${QW_FUZZ_CLANGXX_14})
if(NOT QW_FUZZ_CLANGXX)
  message(FATAL_ERROR "fuzz targets need clang++-14 (scripts/install-deps.sh installs clang-14)")
endif()
set(_probe ${CMAKE_BINARY_DIR}/qw_fuzz_probe.cpp)
file(WRITE ${_probe} "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
execute_process(COMMAND ${QW_FUZZ_CLANGXX} -fsanitize=fuzzer,address,undefined ${_probe} -o ${CMAKE_BINARY_DIR}/qw_fuzz_probe
                RESULT_VARIABLE _fuzz_ok OUTPUT_QUIET ERROR_QUIET)
if(NOT _fuzz_ok EQUAL 0)
  message(FATAL_ERROR "fuzz targets need clang++-14 with libFuzzer (libclang-rt-14-dev)")
endif()

# qw_add_fuzzer(NAME n SOURCES ... QT LINK flags... DICT file SEEDS dirs... PCAPS files... OPTIONS ...):
# builds build/tests/fuzz-<n> with clang (QT: with Qt Core) and adds the CTest
# test Fuzz.<n>, a 20 s run (label fuzz) that fails when it adds no coverage
# to what its seeds reach.
find_package(Qt6 REQUIRED COMPONENTS Core)
function(qw_add_fuzzer)
  cmake_parse_arguments(F "QT" "NAME;DICT" "SOURCES;LINK;SEEDS;PCAPS;OPTIONS" ${ARGN})
  set(_bin ${CMAKE_BINARY_DIR}/tests/fuzz-${F_NAME})
  set(_qt_compile)
  set(_qt_link)
  if(F_QT)
    set(_qt_compile "-I$<JOIN:$<TARGET_PROPERTY:Qt6::Core,INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>" -fPIC)
    set(_qt_link $<TARGET_LINKER_FILE:Qt6::Core>)
  endif()
  add_custom_command(OUTPUT ${_bin}
    COMMAND ${QW_FUZZ_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${PROJECT_SOURCE_DIR} -DQW_PROGRAM_VERSION="1.0.0.1" -DQW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
            ${_qt_compile} ${F_SOURCES} -o ${_bin} ${F_LINK} ${_qt_link} -lpthread
    DEPENDS ${F_SOURCES}
    COMMENT "Building the fuzz target ${F_NAME} with clang"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(fuzz_${F_NAME} ALL DEPENDS ${_bin})
  set(_args)
  foreach(p IN LISTS F_PCAPS)
    list(APPEND _args --pcap ${p})
  endforeach()
  add_test(NAME Fuzz.${F_NAME}
    COMMAND bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/run_fuzzer.sh ${_bin} ${F_DICT} 20 ${_args} ${F_SEEDS}
            -- ${F_OPTIONS})
  set_tests_properties(Fuzz.${F_NAME} PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()

set(_fz ${CMAKE_CURRENT_LIST_DIR})
qw_add_fuzzer(NAME flv_repair
  SOURCES ${_fz}/fuzz_flv_repair.cpp ${_qw_repair_sources}
  DICT ${_fz}/flv.dict SEEDS ${_fz}/seeds/flv OPTIONS -max_len=16384)
qw_add_fuzzer(NAME tasklist
  SOURCES ${_fz}/fuzz_tasklist.cpp ${_qw_tasklist_sources} ${_qw_log_sources} ${_qw_common_sources}
  LINK -lpugixml
  DICT ${_fz}/tasklist.dict SEEDS ${_fz}/seeds/tasklist OPTIONS -max_len=131072)
qw_add_fuzzer(NAME settings
  SOURCES ${_fz}/fuzz_settings.cpp ${_qw_log_sources} ${_qw_common_sources}
  LINK -lpugixml
  DICT ${_fz}/settings.dict SEEDS ${_fz}/seeds/settings OPTIONS -max_len=8192)
qw_add_fuzzer(NAME language
  SOURCES ${_fz}/fuzz_language.cpp ${_qw_language_sources} ${_qw_log_sources} ${_qw_common_sources}
  LINK -lpugixml
  DICT ${_fz}/language.dict SEEDS ${PROJECT_SOURCE_DIR}/data/Languages OPTIONS -max_len=16384)
qw_add_fuzzer(NAME packet
  SOURCES ${_fz}/fuzz_packet.cpp ${PROJECT_SOURCE_DIR}/sniffer/Decode.cpp ${PROJECT_SOURCE_DIR}/sniffer/Recognise.cpp
  DICT ${_fz}/packet.dict
  PCAPS ${PROJECT_SOURCE_DIR}/tests/sniffer/fixtures/http_flv.pcap ${PROJECT_SOURCE_DIR}/tests/sniffer/fixtures/rtmp_play.pcap
        ${PROJECT_SOURCE_DIR}/tests/rtmp/data/ffmpeg.pcap ${PROJECT_SOURCE_DIR}/tests/rtmp/data/rtmpdump.pcap
  OPTIONS -max_len=4096)
qw_add_fuzzer(NAME http_headers
  SOURCES ${_fz}/fuzz_http_headers.cpp ${_qw_sniffer_sources} ${_qw_log_sources} ${_qw_common_sources}
  LINK -lpugixml -lcurl
  DICT ${_fz}/http_headers.dict SEEDS ${_fz}/seeds/http OPTIONS -max_len=4096)

set(_qw_platform_sources)
foreach(f Fd FolderRule InstanceLock NamedEvent Paths Process RegularFile Rendezvous ReportChannel Socket TerminationSignal WorkerThread)
  list(APPEND _qw_platform_sources ${PROJECT_SOURCE_DIR}/platform/${f}.cpp)
endforeach()
set(_qw_rtmp_sources)
foreach(f Amf0 Base Chunk Downloader Flv Session Sniffer Stream Text Transport)
  list(APPEND _qw_rtmp_sources ${PROJECT_SOURCE_DIR}/rtmp/${f}.cpp)
endforeach()
# Log sources without the platform ones they already name.
set(_qw_log_only ${PROJECT_SOURCE_DIR}/outside/log/PZLog.cpp ${PROJECT_SOURCE_DIR}/outside/log/PZConfig.cpp)

# The chunk decoder, AMF0 and the passive sniffer on what nginx sent.
qw_add_fuzzer(NAME rtmp_chunks
  SOURCES ${PROJECT_SOURCE_DIR}/tests/rtmp/fuzz_dechunk_amf0.cpp ${_qw_rtmp_sources} ${_qw_platform_sources}
  DICT ${_fz}/rtmp.dict SEEDS ${_fz}/seeds/rtmp_chunks OPTIONS -max_len=16384)
# A real session against a loopback server answering with the input.
qw_add_fuzzer(NAME rtmp_session
  SOURCES ${_fz}/fuzz_rtmp_session.cpp ${_qw_rtmp_sources} ${_qw_platform_sources}
  DICT ${_fz}/rtmp.dict SEEDS ${_fz}/seeds/rtmp OPTIONS -max_len=16384)
qw_add_fuzzer(NAME joblist
  SOURCES ${_fz}/fuzz_joblist.cpp ${PROJECT_SOURCE_DIR}/converter/PipeRecords.cpp ${_qw_common_sources}
          ${PROJECT_SOURCE_DIR}/platform/Paths.cpp ${PROJECT_SOURCE_DIR}/platform/FolderRule.cpp
  DICT ${_fz}/joblist.dict SEEDS ${_fz}/seeds/joblist OPTIONS -max_len=4096)
qw_add_fuzzer(NAME profiles QT
  SOURCES ${_fz}/fuzz_profiles.cpp ${PROJECT_SOURCE_DIR}/conversion/ProfileStore.cpp ${_qw_log_only}
          ${_qw_platform_sources} ${_qw_common_sources}
  LINK -lpugixml
  DICT ${_fz}/profiles.dict SEEDS ${_fz}/seeds/profiles OPTIONS -max_len=32768)
qw_add_fuzzer(NAME cache_entry QT
  SOURCES ${_fz}/fuzz_cache_entry.cpp ${PROJECT_SOURCE_DIR}/core/BrowserCaches.cpp
          ${PROJECT_SOURCE_DIR}/core/FlvScan.cpp ${PROJECT_SOURCE_DIR}/core/TextFormat.cpp
          ${PROJECT_SOURCE_DIR}/common/WideFileUtils.cpp ${_qw_platform_sources}
  DICT ${_fz}/cache_entry.dict SEEDS ${_fz}/seeds/cache_entry OPTIONS -max_len=8192)
qw_add_fuzzer(NAME mms_answer
  SOURCES ${_fz}/fuzz_mms_answer.cpp ${PROJECT_SOURCE_DIR}/sniffer/MmsValidate.cpp
          ${PROJECT_SOURCE_DIR}/sniffer/Recognise.cpp ${PROJECT_SOURCE_DIR}/sniffer/Decode.cpp
          ${PROJECT_SOURCE_DIR}/outside/ipc/IPC.cpp ${_qw_log_only} ${_qw_platform_sources} ${_qw_common_sources}
  LINK -lpugixml
  DICT ${_fz}/mms_answer.dict SEEDS ${_fz}/seeds/mms_answer OPTIONS -max_len=1024)
qw_add_fuzzer(NAME netpackage
  SOURCES ${_fz}/fuzz_netpackage.cpp ${PROJECT_SOURCE_DIR}/sniffer/ParseNetPackage.cpp ${PROJECT_SOURCE_DIR}/sniffer/SocketOwner.cpp
          ${PROJECT_SOURCE_DIR}/sniffer/OpeningWatch.cpp
          ${PROJECT_SOURCE_DIR}/sniffer/Decode.cpp ${PROJECT_SOURCE_DIR}/sniffer/Recognise.cpp
          ${PROJECT_SOURCE_DIR}/sniffer/HttpCheck.cpp ${PROJECT_SOURCE_DIR}/sniffer/MmsValidate.cpp
          ${PROJECT_SOURCE_DIR}/sniffer/ReportChannel.cpp ${PROJECT_SOURCE_DIR}/outside/ipc/IPC.cpp
          ${PROJECT_SOURCE_DIR}/rtmp/Exports.cpp ${_qw_rtmp_sources}
          ${_qw_log_only} ${_qw_platform_sources} ${_qw_common_sources}
  LINK -lpugixml -lcurl
  DICT ${_fz}/packet.dict
  PCAPS ${PROJECT_SOURCE_DIR}/tests/sniffer/fixtures/http_flv.pcap ${PROJECT_SOURCE_DIR}/tests/sniffer/fixtures/rtmp_play.pcap
        ${PROJECT_SOURCE_DIR}/tests/rtmp/data/ffmpeg.pcap ${PROJECT_SOURCE_DIR}/tests/rtmp/data/rtmpdump.pcap
  OPTIONS -max_len=4096)
