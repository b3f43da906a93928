// Parts of the main window that it creates and calls: the mixers of the volume bars, the
// notification-area icon and the stores of dialled calls and contacts.
#pragma once

#include <QWidget>

#include "gui/callhistory.h"
#include "gui/contacts.h"
#include "gui/systemtray.h"
#include "gui/volumemixer.h"
