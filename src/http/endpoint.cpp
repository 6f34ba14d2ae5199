#include "http/endpoint.h"
