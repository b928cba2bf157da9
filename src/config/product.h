// The names and texts that identify the product.
#ifndef LINEWARDEN_CONFIG_PRODUCT_H
#define LINEWARDEN_CONFIG_PRODUCT_H

// The service's name: in the dispatcher table, at installation and removal,
// for the control handler's registration, as the event source and in the
// parameter key.
extern const char serviceName[];
// "Linewarden 1.0 for Windows NT"
extern const char productLine[];
// "1.0.b960111"
extern const char buildString[];
// The one line that names the maker.
extern const char makerNotice[];

#endif  // LINEWARDEN_CONFIG_PRODUCT_H
