"""worker-batch's planner, one concept a module; bin/worker-batch starts
main.run."""
