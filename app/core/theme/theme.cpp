#include "app/features/home/home_model.h"
