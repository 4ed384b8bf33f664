/* The stand-in's public header, for staging it in place of the platform's
 * rpmsg-char library (libti_rpmsg_char.so.0, ti_rpmsg_char.pc) and building
 * the board configuration against it. It declares the library's interface
 * as the library states it, in C, and is written for this project. */
#ifndef ECAT_STANDIN_TI_RPMSG_CHAR_H
#define ECAT_STANDIN_TI_RPMSG_CHAR_H

#include "rproc_id.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rpmsg_char_dev {
    int fd;
    int endpt;
};
typedef struct rpmsg_char_dev rpmsg_char_dev_t;

rpmsg_char_dev_t *rpmsg_char_open(enum rproc_id id, char *dev_name, unsigned int local_endpt,
                                  unsigned int remote_endpt, char *eptdev_name, int flags);
int rpmsg_char_close(rpmsg_char_dev_t *rcdev);
int rpmsg_char_init(char *soc_name);
void rpmsg_char_exit(void);

#ifdef __cplusplus
}
#endif

#endif
