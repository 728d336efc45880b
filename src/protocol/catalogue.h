// The whole message catalogue: names, the message block and every family's
// layouts, builders and parsers.
#pragma once

#include "protocol/msg_apps.h"
#include "protocol/msg_common.h"
#include "protocol/msg_machines.h"
#include "protocol/msg_qrcode.h"
#include "protocol/msg_session.h"
#include "protocol/msg_settings.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"
#include "protocol/msg_userlog.h"
#include "protocol/packet.h"
