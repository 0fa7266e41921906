#pragma once
// The well-known folders that FileUtils::getFolderPath resolves. The values cross the library's
// boundaries (callers store and pass plain integers), so every id is written out. Values without
// a name (1, 4 to 8, 11, 14, 33 and above, negatives) resolve to nothing.

namespace ruxe {

enum FolderId : int {
  kLocalApplicationsFolder = 0,       // /Applications
  kLocalAppSupportFolder = 2,         // /Library/Application Support
  kLocalAppSupportFolderAlt = 3,      // the same as kLocalAppSupportFolder
  kHomeFolder = 9,                    // home of the user the process runs as
  kConsoleUserDocumentsFolder = 10,   // console user's Documents
  kConsoleUserAppSupportFolder = 12,  // console user's Library/Application Support
  kSharedUserDataFolder = 13,         // /Users/Shared
  kTempFolder = 15,                   // /tmp
  kProgramPath = 16,                  // the running program (bundle or bare executable)
  kProgramFolder = 17,                // the folder that holds kProgramPath
  kLocalVelmoFolder = 18,             // local Application Support + "/Velmo"
  kConsoleUserVelmoFolder = 19,       // console user's Application Support + "/Velmo"
  kSharedVelmoFolder = 20,            // /Users/Shared + "/Velmo"
  kLocalRUXEFolder = 21,              // local Application Support + "/Velmo/RUXE"
  kConsoleUserRUXEFolder = 22,        // kConsoleUserVelmoFolder + "/RUXE"
  kSharedRUXEFolder = 23,             // /Users/Shared + "/Velmo/RUXE"
  kQuilletUtilitiesFolder = 24,       // /Applications/Utilities + "/Velmo Quillet/"
  kLocalTKAppFolder = 25,             // local Application Support + "/Velmo/RUXE/TKApp"
  kConsoleUserTKAppFolder = 26,       // kConsoleUserVelmoFolder + "/RUXE/TKApp"
  kVQLRefsFolder = 27,                // local Application Support + "/Velmo/VelmoQuillet/VQLRefs"
  kVHTRefsFolder = 28,                // local Application Support + "/Velmo/VHTRefs"
  kHearthFolder = 29,                 // local Application Support + "/Velmo/Velmo Hearth"
  kCirrovaUtilitiesFolder = 30,       // /Applications/Utilities + "/Velmo Cirrova/"
  kLocalPreferencesFolder = 31,       // /Library/Preferences
  kConsoleUserLogsFolder = 32,        // console user's home + "/Library/Logs", created
};

}  // namespace ruxe
