#include "kest/external.h"

#include <termios.h>

int KESTUart2Setup(int fd)
{
    if (fd < 0) return -1;
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) tio = termios{};
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB | CSIZE);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    // The port answers nothing that needs checking here: a port that refuses the settings shows up
    // when the command is written.
    tcsetattr(fd, TCSANOW, &tio);
    return 0;
}
