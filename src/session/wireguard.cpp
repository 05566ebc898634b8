#include "session/wireguard.h"
