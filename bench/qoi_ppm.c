/* The QOI yardstick: reads a binary PPM and writes it as QOI. qoi_ppm IN.ppm OUT.qoi */
#define QOI_IMPLEMENTATION
#include <qoi.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  FILE* in = argc == 3 ? fopen(argv[1], "rb") : NULL;
  unsigned w, h, max;
  if (!in || fscanf(in, "P6 %u %u %u", &w, &h, &max) != 3 || fgetc(in) == EOF) return 1;
  unsigned char* rgb = malloc((size_t)w * h * 3);
  if (!rgb || fread(rgb, 3, (size_t)w * h, in) != (size_t)w * h) return 1;
  qoi_desc desc = {w, h, 3, QOI_SRGB};
  return qoi_write(argv[2], rgb, &desc) > 0 ? 0 : 1;
}
