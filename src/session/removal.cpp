#include "session/removal.h"
