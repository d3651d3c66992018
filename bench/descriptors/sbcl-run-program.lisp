;; Peer workload for the child-process goal: starting /bin/true and waiting
;; for it with sb-ext:run-program, in nanoseconds per child: the median of
;; five batches.
;; Run: sbcl --non-interactive --load sbcl-run-program.lisp   (prints "ns <median>")
(defun batch-ns (n)
  (let ((t0 (get-internal-real-time)))
    (dotimes (i n) (sb-ext:run-program "/bin/true" nil :wait t))
    (/ (* (- (get-internal-real-time) t0) (/ 1000000000 internal-time-units-per-second)) n)))
(batch-ns 20)
(format t "ns ~,0f~%" (float (nth 2 (sort (loop repeat 5 collect (batch-ns 100)) #'<))))
