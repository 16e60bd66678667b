# Download core figures: HTTP engine CPU against curl and its throttled rate,
# status hand-over latency (one run, printed), and TaskList.xml load and save.
qw_add_bench(NAME bench_core_download
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp
  LIBS core)
target_compile_definitions(bench_core_download PRIVATE QW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The engine alone in a process, loading only the libraries it uses: built
# from the engine's own sources, since the core library brings the media
# layer and Qt with it. An engine that comes to need more fails to link here.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
qw_add_bench(NAME bench_http_fetch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_fetch.cpp
    ${PROJECT_SOURCE_DIR}/core/HttpDownloader.cpp ${PROJECT_SOURCE_DIR}/core/TaskRecord.cpp
  LIBS common platform PZ_Log PkgConfig::CURL)
target_link_options(bench_http_fetch PRIVATE -Wl,--as-needed)
add_dependencies(bench_core_download bench_http_fetch)
target_compile_definitions(bench_core_download PRIVATE QW_HTTP_FETCH="$<TARGET_FILE:bench_http_fetch>")
qw_add_bench(NAME bench_core_tasklist
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasklist_bench.cpp
  LIBS core)
# The FLV picker's scan, probe and copy against find, ffprobe and cp.
qw_add_bench(NAME bench_flvpicker
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flvpicker_bench.cpp
  LIBS core)
