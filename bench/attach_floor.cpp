// The least an attach command can do: print the text attach_latency waits
// for and wait for the detach key. Linked statically, so that nothing but
// the exec itself is paid; attach_latency times it as the harness's floor.
#include <unistd.h>

int main() {
  static const char text[] = "ENDMARK\r\nready$ ";
  if (write(1, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1)) return 1;
  char key;
  return read(0, &key, 1) < 0;
}
