#include "session/worker.h"
