#include "http/arena.h"
