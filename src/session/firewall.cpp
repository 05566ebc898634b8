#include "session/firewall.h"
