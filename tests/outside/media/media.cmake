qw_add_gtest(NAME media_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_test.cpp
  LIBS media
  LABELS media)
# Each case converts into every format: minutes on a loaded two-core machine.
qw_add_gtest(NAME media_encoder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoder_test.cpp
  LIBS media_encoder
  LABELS media
  TIMEOUT 900)
qw_add_gtest(NAME media_video_plan_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_plan_test.cpp
  LIBS media_encoder
  LABELS media)

# The media layer and the thumbnail maker instrumented, over files whose
# picture or sound changes inside them: a write past a buffer fails here. The media
# libraries are linked only for what they link (FFmpeg, libjpeg, ours).
set(_qw_media_sources
  ${PROJECT_SOURCE_DIR}/outside/media/Encoder.cpp ${PROJECT_SOURCE_DIR}/outside/media/EncoderFormats.cpp
  ${PROJECT_SOURCE_DIR}/outside/media/Jpeg.cpp ${PROJECT_SOURCE_DIR}/outside/media/MediaFile.cpp
  ${PROJECT_SOURCE_DIR}/outside/media/StreamSource.cpp ${PROJECT_SOURCE_DIR}/outside/media/VideoPlan.cpp
  ${PROJECT_SOURCE_DIR}/outside/media/VideoSource.cpp)
qw_add_sanitized_gtest(NAME sanitized_media_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoder_test.cpp ${CMAKE_CURRENT_LIST_DIR}/media_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/core/thumbnail_test.cpp ${PROJECT_SOURCE_DIR}/core/ThumbnailMaker.cpp
          ${_qw_media_sources}
  LIBS media_encoder)
