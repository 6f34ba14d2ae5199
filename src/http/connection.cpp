#include "http/connection.h"
