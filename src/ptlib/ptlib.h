// The core of the tools layer in one include.
#pragma once

#include "ptlib/contain.h"
#include "ptlib/digest.h"
#include "ptlib/factory.h"
#include "ptlib/filepath.h"
#include "ptlib/guid.h"
#include "ptlib/mutex.h"
#include "ptlib/notifier.h"
#include "ptlib/object.h"
#include "ptlib/process.h"
#include "ptlib/pstring.h"
#include "ptlib/ptime.h"
#include "ptlib/ptrace.h"
#include "ptlib/random.h"
#include "ptlib/safecoll.h"
#include "ptlib/thread.h"
#include "ptlib/timer.h"
