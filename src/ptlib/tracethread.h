// Internal: how the trace names the calling thread.
#pragma once

#include <string>

std::string PTraceCurrentThreadName();
const void* PTraceCurrentThreadAddress();
