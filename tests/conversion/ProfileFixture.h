// The profiles the conversion rule tests share: a "Format.dat" of every
// kind of profile (an unknown container and a separator among them) in a
// scratch folder, and the store over it. Main thread of the test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "common/FourCC.h"
#include "conversion/ProfileStore.h"
#include "outside/media/EncoderFormats.h"
#include "tests/support/TestSupport.h"

namespace {

// The tests use this for profile ids as well as codecs: the id "1001" is compared as C("1001").
FourCC C(const char* s) { return StringToFourCC(s); }

// Nothing is escaped, so the arguments must be valid XML as they stand. extraEnc goes inside
// EncParam and has to be made of whole elements; an empty desc gives "P" and the id, such as
// "P1001".
std::string Profile(const std::string& id, const std::string& fourcc, const std::string& ext,
                    const std::string& extraEnc = "", const std::string& desc = "") {
  return "<FormatInfo ID=\"" + id + "\" Format=\"" + ext + "\" FourCC=\"" + fourcc + "\"><Description>" +
         (desc.empty() ? "P" + id : desc) +
         "</Description><EncParam><Width>640</Width><Height>480</Height><VideoBitrate>800000</VideoBitrate>"
         "<FrameRate>29970</FrameRate><SampleRate>44100</SampleRate><AudioBitrate>128000</AudioBitrate>"
         "<Channels>2</Channels><Interpolation>1</Interpolation><ResizeStyle>0</ResizeStyle><Zoom>2</Zoom>" +
         extraEnc + "</EncParam></FormatInfo>";
}

class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // AFourcc is written as a decimal number, unlike the FourCC attribute, which is text.
    const std::string mp3 = std::to_string(C("MP3 "));
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the store is made. Tests rely on the order of the profiles: 1003 is the separator and
    // 1008 the unknown container.
    std::ofstream(dir / "Format.dat") << "<Product>" + Profile("1001", "mp4 ", ".mp4") +
                                             Profile("1002", "mp4 ", ".mp4", "<VideoEncoder>FMP4</VideoEncoder>") +
                                             Profile("1003", "", "", "", "------ sep ------") +
                                             Profile("1004", "mp3 ", ".mp3") + Profile("1005", "COPY", ".mkv") +
                                             Profile("1006", "mpg2", ".mpg", "<Norm>1</Norm>") +
                                             Profile("1007", "mkv ", ".mkv", "<AFourcc>" + mp3 + "</AFourcc>") +
                                             Profile("1008", "zzzz", ".zz") + "</Product>";
    store = std::make_unique<TXMLProductionFormat>(dir.path().string() + "/");
  }
  testsupport::ScratchDir dir{"qw-rules"};
  // Made anew for each test, so a user profile added in one is not seen in another. Declared after
  // dir, it is destroyed first, while the folder still exists.
  std::unique_ptr<TXMLProductionFormat> store;
  const EncoderFormatTable& table = media::EncoderFormats();
};

}  // namespace
