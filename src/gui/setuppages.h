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
#include "gui/skinsetuppage.h"
#include "gui/tracesetuppage.h"
