;; Peer workload for the support trace: the global collector's graph (see
;; sbcl-full-gc.lisp), a fresh target held only by the first element of the
;; middle live vector, then one search for a chain from a root to it timed.
;; Run: ZYL_GGC_BENCH_MB=1024 sbcl --dynamic-space-size 8192 --non-interactive --load sbcl-search-roots.lisp
(load (merge-pathnames "sbcl-full-gc-graph.lisp" *load-truename*))
(defvar *target* (list :target))
(setf (svref (svref *roots* (floor (length *roots*) 2)) 0) *target*)
(let ((wp (sb-ext:make-weak-pointer *target*)))
  (setf *target* nil)
  (let* ((g0 (get-internal-real-time))
         (path (sb-ext:search-roots wp :criterion :oldest :gc t :print nil)))
    (format t "search roots: ~,3f s~%" (/ (- (get-internal-real-time) g0) internal-time-units-per-second))
    (format t "path: ~a~%" (if path (length (cdr (first path))) 0))))
