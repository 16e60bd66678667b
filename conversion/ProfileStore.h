// Quarrow's conversion output profiles: the built-in ones from "Format.dat"
// in the program folder (never written) and the user's own from
// "Profiles/UserFormat.Xml" in the folder where the program keeps its files
// (IDs "9000" upwards, saved at every change).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One profile in memory.
struct TXMlNodeData {
  std::u16string ID, Format, FourCC, ResolutionList, VideoBitrateList, AudioBitrateList, FrameRateList, Description,
      SampleRateList, ChannelList, AudioEnclist, VideoEnclist;
  std::int32_t Width = 0, Height = 0, VideoBitrate = 0;
  double FrameRate = 0.0;  // thousandths of a frame per second
  std::int32_t SampleRate = 0, AudioBitrate = 0, Channels = 0, Interpolation = 0, ResizeStyle = 0, Zoom = 0,
               Formate = 0, Norm = 0, Aspect = 0, FieldEnc = 0, AFourcc = 0, VFourcc = 0;
  std::u16string AudioEncoder, VideoEncoder;
};

inline constexpr int kFirstUserProfileId = 9000;
inline constexpr int kLastUserProfileId = 9999;

class TXMLProductionFormat {
 public:
  // "Format.dat" from `programFolder` (empty: ProgramFolder()); the user's
  // profiles in `userFolder` (empty: `programFolder` when given, else
  // AppFolder(), the program folder unless a test run names another).
  explicit TXMLProductionFormat(std::string programFolder = {}, std::string userFolder = {});
  ~TXMLProductionFormat();  // writes nothing
  TXMLProductionFormat(const TXMLProductionFormat&) = delete;
  TXMLProductionFormat& operator=(const TXMLProductionFormat&) = delete;

  bool IsOpen() const;  // false when there was no "Format.dat"
  int BuiltinCount() const;
  // Out of range gives a record whose ID is "0" and every other field empty or 0.
  void GetBuiltin(int index, TXMlNodeData& out) const;
  int UserCount() const;
  void GetUser(int index, TXMlNodeData& out) const;
  // A leading "9" searches the user list, any other the built-in one. Not
  // found: false and `data` untouched; found: every field but Formate,
  // Aspect and FieldEnc replaced.
  bool FindByID(std::u16string_view id, TXMlNodeData& data) const;
  bool UserIDExists(std::u16string_view id) const;
  // The largest user ID plus 1 (9000 for none); past 9999 the lowest free
  // ID; -1 when none is free.
  int NextUserID() const;
  // Appends with the ID NextUserID (the record's own is ignored) and saves.
  bool AddUser(const TXMlNodeData& data);
  bool DeleteUser(std::u16string_view id);
  // Writes the user file (atomically) and reads it back; false on a write error.
  bool SaveAll();

  std::string BuiltinPath() const;
  std::string UserPath() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};
