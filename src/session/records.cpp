#include "session/records.h"
