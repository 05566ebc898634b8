#include "session/api.h"
