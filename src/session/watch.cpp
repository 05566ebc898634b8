#include "session/watch.h"
