/*
 * Runs the batch once the process is set up, returning its status.
 */
#include "batch.h"
#include "batch_system.h"
#include "process_setup.h"

int main(int argc, char** argv) {
  dralk::set_up_process();
  return dralk::batch::run(dralk::batch::sys::arguments(argc, argv));
}
