/* The stand-in's numbering of remote processors, as the platform library's
 * rproc_id.h provides it: a plain C enumeration. The names are the
 * stand-in's own; the program passes only the number 2. */
#ifndef ECAT_STANDIN_RPROC_ID_H
#define ECAT_STANDIN_RPROC_ID_H

enum rproc_id {
    STANDIN_RPROC_0 = 0,
    STANDIN_RPROC_1,
    STANDIN_RPROC_2,
    STANDIN_RPROC_3,
    STANDIN_RPROC_COUNT
};

#endif
