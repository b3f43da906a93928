// The nine settings pages as the sheet holds them. Each knows its tab title and its texts'
// section; the controls, values and checks of each page are its own.
#pragma once

#include "gui/aboutsetuppage.h"
#include "gui/audiosetuppage.h"
#include "gui/lightsetuppage.h"
#include "gui/networksetuppage.h"
#include "gui/othersetuppage.h"
#include "gui/setuppage.h"
#include "gui/sipsetuppage.h"
#include "gui/tracesetuppage.h"

class CSkinSetupPage : public CSetupPage {
public:
  explicit CSkinSetupPage(CTalvoxDlg* main) : CSetupPage(main, "Skin", "Settings::Skin") {}
};

class CLanguageSetupPage : public CSetupPage {
public:
  explicit CLanguageSetupPage(CTalvoxDlg* main) : CSetupPage(main, "Language", "") {}
};
