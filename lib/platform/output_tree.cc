// Writing the files of an extraction one call at a time, on every platform.
#include "platform/output_tree.h"

namespace dovavure {

void write_output(output_job* job, bool replace) {
  job->ok = false;
  job->kept = false;
  out_file file = -1;
  std::string temp_name;
  if (!create_temporary(*job->dir, &file, &temp_name, &job->error)) return;
  if (job->size > 0 && !write_file(file, job->data, job->size, &job->error)) {
    discard_file(*job->dir, file, temp_name);
    return;
  }
  job->ok = commit_file(*job->dir, file, temp_name, job->name, replace, &job->kept, &job->error);
}

}  // namespace dovavure
