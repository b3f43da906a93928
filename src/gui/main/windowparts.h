// Parts of the main window that it creates and calls: the mixers of the volume bars, the
// notification-area icon and the stores of dialled calls and contacts.
#pragma once

#include <QWidget>

#include "gui/dialogs/contacts.h"
#include "gui/main/callhistory.h"
#include "gui/main/systemtray.h"
#include "gui/main/volumemixer.h"
