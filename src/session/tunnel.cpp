#include "session/tunnel.h"
