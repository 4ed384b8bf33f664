/* A stand-in for the platform library's header that differs from the
 * library's interface in the one way that a macro picks, so that a test can
 * show the build noticing it. With no macro defined it agrees. */
#ifndef ECAT_TEST_TI_RPMSG_CHAR_H
#define ECAT_TEST_TI_RPMSG_CHAR_H

#ifdef ENUM_BYTE_SIZED
enum __attribute__((packed)) rproc_id { TEST_RPROC_0, TEST_RPROC_1, TEST_RPROC_2 };
#else
enum rproc_id { TEST_RPROC_0, TEST_RPROC_1, TEST_RPROC_2 };
#endif

#ifdef FIELDS_SWAPPED
struct rpmsg_char_dev {
    int endpt;
    int fd;
};
#else
struct rpmsg_char_dev {
    int fd;
    int endpt;
};
#endif
typedef struct rpmsg_char_dev rpmsg_char_dev_t;

#if defined(OPEN_TAKES_INT_ID)
rpmsg_char_dev_t *rpmsg_char_open(int id, char *dev_name, unsigned int local_endpt,
                                  unsigned int remote_endpt, char *eptdev_name, int flags);
#elif defined(OPEN_TAKES_SIGNED_ENDPOINTS)
rpmsg_char_dev_t *rpmsg_char_open(enum rproc_id id, char *dev_name, int local_endpt,
                                  int remote_endpt, char *eptdev_name, int flags);
#else
rpmsg_char_dev_t *rpmsg_char_open(enum rproc_id id, char *dev_name, unsigned int local_endpt,
                                  unsigned int remote_endpt, char *eptdev_name, int flags);
#endif

#ifdef CLOSE_GIVES_NOTHING
void rpmsg_char_close(rpmsg_char_dev_t *rcdev);
#else
int rpmsg_char_close(rpmsg_char_dev_t *rcdev);
#endif

#ifdef INIT_TAKES_CONST_TEXT
int rpmsg_char_init(const char *soc_name);
#else
int rpmsg_char_init(char *soc_name);
#endif

#ifdef EXIT_GIVES_INT
int rpmsg_char_exit(void);
#else
void rpmsg_char_exit(void);
#endif

#endif
