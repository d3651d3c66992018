set pagination off
set confirm off
set breakpoint pending on
break diag_target_stop
run
set var lisp_current_thread = diag_target_thread
call (void)lisp_zo(0, 0)
call (void)lup(1)
call (void)ldn(1)
call (void)lup(99)
call (void)ldn(-3)
set $i = 0
while $i < 9
  call (void)loo(diag_target_values[$i])
  set $i = $i + 1
end
call (void)loo(0x7fff00000012)
call (void)loo(0x123456789ab)
call (void)lisp_mplog(5)
set $n = 0
set $r = (unsigned long)find_first_ref(diag_target_values[0])
while $r != 0
  set $n = $n + 1
  set $r = (unsigned long)find_next_ref()
end
printf "referrers %d then %lu\n", $n, $r
continue
