"""The soak of the whole system: schedule (the fault kinds and the seeded schedule), processes
(board, service, client calls), verdict (what the reports, the log and the samples say), plot
(samples.svg) and run (the soak itself and its command line)."""
