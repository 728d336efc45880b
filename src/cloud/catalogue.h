// The whole message catalogue: names, the message block and every family's
// layouts, builders and parsers.
#pragma once

#include "cloud/msg_apps.h"
#include "cloud/msg_common.h"
#include "cloud/msg_machines.h"
#include "cloud/msg_qrcode.h"
#include "cloud/msg_session.h"
#include "cloud/msg_settings.h"
#include "cloud/msg_tunnel.h"
#include "cloud/msg_types.h"
#include "cloud/msg_userlog.h"
#include "cloud/packet.h"
