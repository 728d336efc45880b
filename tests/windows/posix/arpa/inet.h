// Socket types for the shared test sources: Winsock through the port layer.
#pragma once

#include "platform/net.h"
