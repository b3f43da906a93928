// The RTP layer in one include: data and control frames, the jitter buffer, sessions over UDP
// with their source rule, and the session manager.
#pragma once

#include "rtp/jitter.h"
#include "rtp/rtcpframe.h"
#include "rtp/rtpframe.h"
#include "rtp/rtpsession.h"
#include "rtp/rtpudp.h"
#include "rtp/sessionmgr.h"
#include "rtp/sourcerule.h"
