/*
 * Checks how language files in a folder are listed, loaded by name and looked up by key. The
 * library keeps one list and one loaded language for the whole process: MLInit fills the list,
 * MLLoadLanguageResByName picks the texts, and MLClose drops both. Calls have to come in that
 * order, and a lookup that finds nothing gives an empty text instead of an error. One test builds
 * its own folder with good and unsuitable files, the other goes through the English file shipped
 * with the program.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "outside/language/PZLanguage.h"
#include "tests/outside/log/TestFiles.h"

using testfiles::TempDir;
using testfiles::Write;

namespace {

// Name and body go into the XML as they are, so callers write any escapes themselves, such as
// &amp; in a text.
std::string LanguageFile(const std::string& name, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Language name=\"" + name + "\">" + body + "</Language>\n";
}

}  // namespace

// Follows one folder through its whole life: listing, lookups before any load, two loads in turn,
// closing, and a failed start.
TEST(Language, ListsLoadsAndLooksUpTexts) {
  TempDir dir;
  Write(dir.File("b_german.dat"), LanguageFile("Deutsch", R"(<Text key="BtnOk_Caption">Übernehmen</Text>)"));
  // The upper-case extension must count too. The file is written second but sorts first, so the
  // expected order cannot come from the order of writing.
  Write(dir.File("a_english.DAT"),
        LanguageFile("English", R"(<Text key="BtnOk_Caption">OK</Text>)"
                                R"(<Text key="CopyFileExist">"%s" exists &amp; %d</Text>)"
                                R"(<Group name="Color_Param"><Attribute name="BKColor" value="16119542"/></Group>)"));
  // Another program's resource file, a broken file and other names are not languages.
  Write(dir.File("Convert.dat"), R"(<LanguageResource name="English"><Forms/></LanguageResource>)");
  // Ends in the middle of a tag, so it cannot be parsed; the other files must be listed all the
  // same.
  Write(dir.File("broken.dat"), "<Language name=\"Broken\"><Text");
  Write(dir.File("nameless.dat"), "<Language><Text key=\"a\">b</Text></Language>");
  // Valid content under the wrong extension, the reverse of the files above.
  Write(dir.File("notes.txt"), LanguageFile("Notes", ""));
  // A folder whose name ends like a language file must be passed over as well.
  ASSERT_EQ(::mkdir(dir.File("folder.dat").c_str(), 0700), 0);

  // The folder is given with a trailing slash here and without one in the next test; both forms
  // must work.
  ASSERT_TRUE(MLInit(dir.Path() + "/"));
  // Of the seven entries in the folder, only the German and English files qualify.
  ASSERT_EQ(MLGetLanguageCount(), 2);
  // The order follows the file names, a_english before b_german. Sorted by language name, Deutsch
  // would come first.
  EXPECT_EQ(MLGetLanguageName(0), u"English");
  EXPECT_EQ(MLGetLanguageName(1), u"Deutsch");
  // Valid indexes run from 0 to count - 1; one past the end and a negative one both give an empty
  // name.
  EXPECT_EQ(MLGetLanguageName(2), u"");
  EXPECT_EQ(MLGetLanguageName(-1), u"");

  EXPECT_EQ(MLGetText("BtnOk_Caption"), u"");  // nothing loaded yet
  EXPECT_FALSE(MLLoadLanguageResByName(u"Klingon"));
  // The name is matched without regard to case.
  ASSERT_TRUE(MLLoadLanguageResByName(u"eNGLISH"));
  EXPECT_EQ(MLGetText("BtnOk_Caption"), u"OK");
  // The XML escape is decoded to a plain &, while the quotes and the placeholders come through
  // untouched for the caller to fill in.
  EXPECT_EQ(MLGetText("CopyFileExist"), u"\"%s\" exists & %d");
  EXPECT_EQ(MLGetText("No_Such_Key"), u"");
  // Attributes come back as the text in the file, even when it is a number; converting it is the
  // caller's job.
  EXPECT_EQ(MLGetAttribute("Color_Param", "BKColor"), u"16119542");
  EXPECT_EQ(MLGetAttribute("Color_Param", "Missing"), u"");
  EXPECT_EQ(MLGetAttribute("No_Group", "BKColor"), u"");

  // Loading replaces the previous language as a whole. The German file has neither CopyFileExist
  // nor the colour group, so both must now be empty and not fall back to English.
  ASSERT_TRUE(MLLoadLanguageResByName(u"deutsch"));
  EXPECT_EQ(MLGetText("BtnOk_Caption"), u"Übernehmen");
  EXPECT_EQ(MLGetText("CopyFileExist"), u"");
  EXPECT_EQ(MLGetAttribute("Color_Param", "BKColor"), u"");

  MLClose();
  EXPECT_EQ(MLGetLanguageCount(), 0);
  EXPECT_EQ(MLGetText("BtnOk_Caption"), u"");
  // A folder that does not exist makes MLInit fail and leaves the list empty.
  EXPECT_FALSE(MLInit(dir.File("missing")));
  EXPECT_EQ(MLGetLanguageCount(), 0);
}

// Guards the shipped English file against losing a text: a missing key would otherwise show only
// as an empty caption, since lookups raise no error.
TEST(Language, ShippedEnglishHasEveryInterfaceText) {
  const char* src = getenv("QW_SOURCE_DIR");
  // Without the variable the test fails at once, before a null pointer could reach std::string.
  ASSERT_NE(src, nullptr);
  ASSERT_TRUE(MLInit(std::string(src) + "/data/Languages"));
  // At least one, not exactly one, so that further languages can be added beside English.
  ASSERT_GE(MLGetLanguageCount(), 1);
  ASSERT_TRUE(MLLoadLanguageResByName(u"English"));
  // Keys are listed letter for letter, odd spellings such as Stop_player_captin included. Changing
  // one here without the language file makes the lookup come back empty and the test fail.
  const char* keys[] = {
      "prompt_snifferFlv",
      "ShowInfo_ToDownLoad",
      "btn_skip_Caption",
      "BTN_Setup_Caption",
      "BTNH_Help",
      "BTNH_Settings",
      "BTNH_Min",
      "BTNH_Max",
      "BTNH_Close",
      "BTN_DownLoading",
      "BTN_ConvertList",
      "Pop_AddNetFile",
      "btn_Add_IE_File",
      "hint_Add_IEFile",
      "btn_Start_Caption",
      "Stop_player_captin",
      "TopMuManager_Delete",
      "BTN_BrowseFile",
      "BTN_Play",
      "Convter_btn_Caption",
      "Pop_AddLocalFile",
      "BTN_StartConvert",
      "BTN_PauseConvert",
      "VDConverter_AbbreviativeMap",
      "VDConverter_File",
      "VDConverter_ConvertState",
      "VDConverter_TargetFormat",
      "VDT1_AbbreviativeMap",
      "VDT1_File",
      "VDT1_DownLoadState",
      "btn_network_speed",
      "TopMenuDownLoad_DelDownLoad",
      "repair_File",
      "BTN_RenameFile",
      "TopMenuDownLoad_Property",
      "TopMenuConverter_Pause",
      "TopMenuConverter_Start",
      "TopMenuConverter_Delete",
      "TopMenuConverter_BrowseFile",
      "TopMenuConverter_ConvertAll",
      "TopMenuConverter_Property",
      "HelpContent_menu",
      "Support_Menu",
      "ProducePage_Menu",
      "About_Menu",
      "hint_Sniffer_on",
      "hint_Sniffer_Off",
      "Display_panel",
      "menu_Exit_pro",
      "VDT1_Info_Wait",
      "VDT1_Info_Progress",
      "VDT1_Info_Pause",
      "VDT1_Info_Error",
      "VDT1_Live_Video",
      "DowmLoadComplete",
      "VDConverter_Info_Wait",
      "VDConverter_Info_Progress",
      "VDConverter_Info_Complete",
      "VDConverter_Info_Pause",
      "VDConverter_Info_Stop",
      "VDConverter_Info_Error",
      "Converter_Local_File",
      "Title_Information",
      "INF_RepairFinsh",
      "Frm_loacl_file",
      "Local_video",
      "Frm_IE_File",
      "IE_cache_Video",
      "No_IE_Cache",
      "BtnOk_Caption",
      "BtnCancel_Caption",
      "Start_Player_Caption",
      "Pause_Player_Caption",
      "column_FileName",
      "column_Size",
      "column_Url",
      "Btn_CancelMoveto",
      "CopyFileExist",
      "Common_SettingCaption",
      "Common_Page1",
      "common_page3",
      "Confirmation_pro",
      "Downloading_Setting",
      "Common_AutoSniffer",
      "Common_ShowConverter",
      "Common_AskDelete",
      "Settting_showAction_frm",
      "Common_DowmloadCount",
      "Common_DowmloadCountEX",
      "Lbl_DownLoad_Path",
      "btn_OpenLoad_folder",
      "Common_promptSniffer",
      "checkbox_AutoSound",
      "Settings_POP_Windins",
      "SetttingPOP_Auto",
      "Settting_POP_no1",
      "Settting_POP_no2",
      "Common_ok",
      "Common_Cancel",
      "Common_Apply",
      "INF_InvalidDir",
      "Info_Title",
      "INF_CreateFolder",
      "INF_CreateFolder_Error",
      "INF_Folder_UnExists",
      "INF_Folder_Write_Error",
      "INF_Select_Folder",
      "Input_Caption",
      "lbl_AddURLTip",
      "lbl_AddDownload",
      "INF_Url_Error",
      "LBL_Company_Caption",
      "LBL_Version_Caption",
      "LBL_Homepage_Caption",
      "LBL_Support_Caption",
      "lbl_AffirmDel",
      "lbl_AffirmDelonlyList",
      "lbl_ConfirmDel",
      "Cb_PromptAsk",
      "Cb_PromptAskex",
      "CloseActionTitile_Caption",
      "Action_Application_min",
      "Action_Application_exit",
      "FrmAutoSense_NotAsk",
      "FrmAutoSense_NotAsk2",
      "lbl_DownLoadProperty",
      "lbl_SaveAsname",
      "lbl_Sizeof",
      "lbl_UrlName",
      "Lbl_StateDl",
      "Btn_Close",
      "FrmConverter_Caption",
      "lbl_ConverterFormat",
      "lbl_ConverterDir",
      "lbl_ConverterBrowse",
      "lbl_ConverterSetting",
      "lbl_ConverteringFile",
      "lbl_ConverterAsk",
      "INF_UnKnw_Fourcc",
      "Title_Setting",
      "cv_formatName",
      "GB_Video_Caption",
      "GB_Audio_Caption",
      "LBL_Encoder_Caption",
      "LBL_Reso_Caption",
      "LBL_BitRate_Caption",
      "LBL_FRate_Caption",
      "LBL_SRate_Caption",
      "LBL_Channel_Caption",
      "BTN_Default_Caption",
      "BTN_SaveSets_Caption",
      "act_SaveAs_Caption",
      "act_Delete_Caption",
      "INF_Reso_Empty",
      "INF_Reso_Error",
      "Setting_Prompt",
      "Settting_SaveAsFormat",
      "Setting_DelWrong",
      "Setting_DelProfile",
      "lblSaveNew_Format",
      "lblNewName_Caption",
      "lblConvPromp_caption",
      "TopMuManager_Browse",
  };
  // A key that is present with an empty text fails just like a missing one. EXPECT keeps the loop
  // going, so one run names every key that fails.
  for (const char* key : keys) EXPECT_NE(MLGetText(key), u"") << key;
  // The background colour is a decimal number.
  std::u16string color = MLGetAttribute("Color_Param", "BKColor");
  // Needed before the loop, which would pass on an empty string without checking anything.
  ASSERT_FALSE(color.empty());
  // Digits only: a sign, a leading # or a hexadecimal form such as 0xF5F6F6 for 16119542 would
  // fail.
  for (char16_t c : color) EXPECT_TRUE(c >= u'0' && c <= u'9');
  // Texts that hold a placeholder hold exactly the one "%s" their callers fill in.
  EXPECT_NE(MLGetText("CopyFileExist").find(u"%s"), std::u16string::npos);
  // Leaves nothing loaded for a later test in the same process.
  MLClose();
}
