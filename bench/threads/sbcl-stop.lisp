;; Peer workload for the stop-the-world goal: what N threads spinning in
;; compiled Lisp code add to a nursery collection (sb-ext:gc), in
;; nanoseconds. Each of BATCHES rounds times ROUNDS collections with the N
;; spinners running, then ends them and times ROUNDS collections without;
;; the figure is the median of the rounds' differences (interleaved, so load
;; changes touch both sides alike). With N = 0 it is the median time of a
;; collection. Timed with CLOCK_MONOTONIC (get-internal-real-time reads a
;; coarse clock here).
;; Run: sbcl --non-interactive --load sbcl-stop.lisp N [BATCHES [ROUNDS]]
;; (prints "ns <figure>")
;; or:  sbcl --non-interactive --load sbcl-stop.lisp serve
;; then reads lines "N ROUNDS" and answers each with "ns <figure>" for one
;; round, so a caller can interleave these rounds with its own.
(declaim (optimize (speed 3) (safety 0) (debug 0)))
(defvar *stop* nil)
(defun spin ()
  (let ((x 0))
    (declare (fixnum x))
    (loop until *stop* do (setf x (logand (1+ x) #xffff)))
    x))
(defun now-ns ()
  (multiple-value-bind (s ns) (sb-unix::clock-gettime 1) (+ (* s 1000000000) ns)))
(defun batch-ns (rounds)
  (let ((t0 (now-ns)))
    (dotimes (i rounds) (sb-ext:gc))
    (/ (- (now-ns) t0) rounds)))
(defun median (xs)
  (let ((v (sort (coerce xs 'vector) #'<)))
    (aref v (floor (length v) 2))))
(defun with-spinners-ns (n rounds)
  (setf *stop* nil)
  (let ((threads (loop repeat n collect (sb-thread:make-thread #'spin))))
    (sleep 0.02)
    (batch-ns 5)
    (prog1 (batch-ns rounds)
      (setf *stop* t)
      (mapc #'sb-thread:join-thread threads))))
(defun round-ns (n rounds)
  (if (zerop n)
      (batch-ns rounds)
      (- (with-spinners-ns n rounds) (batch-ns rounds))))
(let ((args (cdr sb-ext:*posix-argv*)))
  (batch-ns 20)
  (if (equal (first args) "serve")
      (loop for line = (read-line *standard-input* nil)
            while line
            do (let* ((n (parse-integer line :junk-allowed t))
                      (rounds (parse-integer line :start (1+ (position #\Space line)))))
                 (format t "ns ~d~%" (round (round-ns n rounds)))
                 (finish-output)))
      (let ((n (parse-integer (or (first args) "0")))
            (batches (parse-integer (or (second args) "9")))
            (rounds (parse-integer (or (third args) "100"))))
        (format t "ns ~d~%"
                (round (median (loop repeat batches collect (round-ns n rounds))))))))
