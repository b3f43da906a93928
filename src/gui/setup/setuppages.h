// The nine settings pages as the sheet holds them. Each knows its tab title and its texts'
// section; the controls, values and checks of each page are its own.
#pragma once

#include "gui/setup/aboutsetuppage.h"
#include "gui/setup/audiosetuppage.h"
#include "gui/setup/lightsetuppage.h"
#include "gui/setup/networksetuppage.h"
#include "gui/setup/othersetuppage.h"
#include "gui/setup/setuppage.h"
#include "gui/setup/sipsetuppage.h"
#include "gui/setup/skinsetuppage.h"
#include "gui/setup/tracesetuppage.h"
