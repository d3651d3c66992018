;; Peer workload for the global collector: the graph of
;; sbcl-full-gc-graph.lisp, then one full collection timed.
;; Run: ZYL_GGC_BENCH_MB=1024 sbcl --dynamic-space-size 8192 --non-interactive --load sbcl-full-gc.lisp
(load (merge-pathnames "sbcl-full-gc-graph.lisp" *load-truename*))
(let ((g0 (get-internal-real-time)))
  (sb-ext:gc :full t)
  (format t "full gc: ~,3f s~%" (/ (- (get-internal-real-time) g0) internal-time-units-per-second)))
