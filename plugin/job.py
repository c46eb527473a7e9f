"""Runs one background job: the panel's interpreter starts this script from
the panel folder with the job id, in the job's transient unit or detached."""
import os
import sys


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "lib", "python%d.%d" % sys.version_info[:2]))
    import qm_jobs
    if len(argv) != 2 or not qm_jobs.valid_id(argv[1]):
        sys.stderr.write("usage: job.py <job id>   (as start makes it: YYYYMMDD-HHMMSS-xxxxxx)\n")
        return 2
    # run returns quietly for an id without a record: said here instead
    if qm_jobs.get(argv[1]) is None:
        sys.stderr.write("job.py: no job %s\n" % argv[1])
        return 1
    qm_jobs.run(argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
