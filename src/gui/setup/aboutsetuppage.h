// The About page: the program's icon, a title line (company name, application name, version),
// the contact text and the contact address, all from the settings so a provider can brand the
// program. A click on the address opens it ("http://" put in front of an address with neither
// "http://" nor "https://"; an empty one does nothing). Below them, whatever the brand, the
// notices the GNU GPL asks an interactive program to show: the program's own name and copyright,
// that it comes without warranty, that it may be passed on under the licence, and where the
// licence is to be read (a click on its address opens it). The page stores nothing.
#pragma once

#include "gui/setup/setuppage.h"

class CCustomBitmap;
class CHyperLink;
class QLabel;

class CAboutSetupPage : public CSetupPage {
public:
  explicit CAboutSetupPage(SetupHost* main);

  void OnInitDialog() override;
  void OnLanguageChanged() override;

  // The program's icon, loaded at 48, 32 or 16 pixels, whichever loads first; empty without one.
  CCustomBitmap* icon;
  QLabel* title;
  QLabel* details;
  // The contact address; a click opens it through the prompts' URL opener.
  CHyperLink* link;
  // The licence notices, and the licence's address on the web (opened as the contact address).
  QLabel* licence;
  CHyperLink* licenceLink;
};
