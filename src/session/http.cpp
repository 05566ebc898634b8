#include "session/http.h"
