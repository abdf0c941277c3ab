// Defaults that depend on where the printing user lives: letter or A4 paper, inch or
// millimetre custom-size units, and the values the capability database keeps for letter
// countries and for Japan. Inside the spooler (the thread is "SYSTEM") the locale of the
// user at the console is read, through that user's token from the console-session helper;
// before Windows 5.1 the system default locale stands in.
#pragma once

#include <cstdint>

#include "driver/settings/capability_client.h"
#include "driver/settings/devmode.h"
#include "platform/win_types.h"

constexpr uint32_t kPaperKindMetric = 1;
constexpr uint32_t kPaperKindLetter = 2;
constexpr uint32_t kNoConsoleSession = 0xFFFFFFFF;

// 1 in a letter locale (the user's on 5.1 and later, else the system's).
int IsLetterLocale(HANDLE printer, CapabilityDatabase* db);
// 1 in a Japanese locale (the user's country on 5.1 and later, else the system's language).
int IsJapaneseLocale(HANDLE printer, CapabilityDatabase* db);
// Paper kind of the system default locale: 2 for the letter countries (and LCID 0), else 1.
uint32_t GetSystemLocalePaperKind();
// Paper kind of the user's paper-size setting ("1", letter, gives 2), else 1.
uint32_t GetUserLocalePaperKind(HANDLE printer, CapabilityDatabase* db);
// 1 when the user's measurement system is metric ("0"), else (or unreadable) 2.
uint32_t GetUserMeasurePaperKind(HANDLE printer, CapabilityDatabase* db);
// 1 when the user's country code is 81.
int IsUserCountryJapan(HANDLE printer, CapabilityDatabase* db);
// 1 when the calling thread's user name is exactly "SYSTEM".
int IsRunningAsSystem();
// A primary token of the console user into *token (close with CloseHandle); nonzero when one
// was made. The helper (root item 39, a plain file name beside the data-file library) is
// asked as the spooler; the thread has the identity it came with afterwards, or no token is
// given.
int GetConsoleUserToken(HANDLE printer, CapabilityDatabase* db, HANDLE* token);
// The folder of module's file joined with file into out (capacity in characters); 1 when
// the whole path fits, else 0 with out untouched.
int BuildPathBesideModule(HMODULE module, const WCHAR* file, WCHAR* out, uint32_t capacity);
// Item 4217's entries {word, kind, a, b}: kind 1 takes a in letter locales, kind 2 a in Japan,
// else b. 1 when all were applied; 0 without entries, or at an entry of another kind (those
// before it stay applied). Words at or past 236 are never written.
int ApplyLocaleDefaults(HANDLE printer, CapabilityDatabase* db, PrivateSettings* settings);
// Unit words 27 and 31: 0 for a metric user, else 1. Always 1.
int SetCustomSizeUnitWords(HANDLE printer, CapabilityDatabase* db, PrivateSettings* settings);
// The paper id of item 4218's first entry {kind, a, b} for the locale; 1 when one was given.
int GetLocaleDefaultPaper(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings, uint32_t* paper);
