;; Peer workload for the thread-interrupt goal: the mean time from
;; sb-thread:interrupt-thread to its function running on a thread spinning in
;; compiled code, in nanoseconds: the median of five batches, as the
;; benchmark reports the median of its repetitions.
;; Run: sbcl --non-interactive --load sbcl-interrupt.lisp   (prints "ns <mean>")
(declaim (optimize (speed 3) (safety 0) (debug 0)))
(defvar *stop* nil)
(defvar *hits* 0)
(declaim (fixnum *hits*))
(defun spin ()
  (let ((x 0))
    (declare (fixnum x))
    (loop until *stop* do (setf x (logand (1+ x) #xffff)))
    x))
(defun hit () (incf *hits*))
(defun mean-interrupt-ns (thread rounds)
  (let ((batches
          (loop repeat 5
                collect (let ((t0 (get-internal-real-time)))
                   (dotimes (i rounds)
                     (let ((seen *hits*))
                       (sb-thread:interrupt-thread thread #'hit)
                       (loop while (= seen *hits*))))
                   (/ (* (- (get-internal-real-time) t0)
                         (/ 1000000000 internal-time-units-per-second))
                      rounds)))))
    (nth 2 (sort batches #'<))))
(let ((thread (sb-thread:make-thread #'spin)))
  (sleep 0.2)
  (mean-interrupt-ns thread 200)
  (format t "ns ~d~%" (round (mean-interrupt-ns thread 2000)))
  (setf *stop* t)
  (sb-thread:join-thread thread))
