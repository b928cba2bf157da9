#include "config/product.h"

const char serviceName[] = "Linewarden";
const char productLine[] = "Linewarden 1.0 for Windows NT";
const char buildString[] = "1.0.b960111";
const char makerNotice[] = "Made by the Linewarden developers.";
