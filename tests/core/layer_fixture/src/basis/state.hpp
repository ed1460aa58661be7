#pragma once

// A basis header that reaches up into the operator layer.
#include "core/number.hpp"
#include "operator/matrix.hpp"
