@ The register switch between two tasks, and the first run of a kernel
@ thread.
    .syntax unified
    .arm
    .text

@ task_struct *cpu_switch_to(task_struct *prev, cpu_context_save *prev_ctx,
@                            cpu_context_save *next_ctx, task_struct *next)
@ Saves the callee-saved registers, stack and return address of prev, makes
@ next the current task (TPIDRPRW) and resumes next where it switched
@ away; r0 still holds prev there.
    .global cpu_switch_to
    .type cpu_switch_to, %function
    .align 5
cpu_switch_to:
    stmia   r1!, {r4 - r11}
    str     sp, [r1], #4
    str     lr, [r1]
    mcr     p15, 0, r3, c13, c0, 4
    ldmia   r2!, {r4 - r11}
    ldr     sp, [r2], #4
    ldr     pc, [r2]
    .size cpu_switch_to, .-cpu_switch_to

@ A new kernel thread starts here: r0 = the task switched away from,
@ r4 = the function, r5 = its argument, sp = the user register frame.
@ A result ends the task, unless it is 0 after the thread became a user
@ program (exec): then it leaves through the frame to user space.
    .global ret_from_kernel_thread
    .type ret_from_kernel_thread, %function
ret_from_kernel_thread:
    bl      schedule_tail
    mov     r0, r5
    blx     r4
    mov     r5, r0
    bl      kthread_returns_to_user
    cmp     r0, #0
    bne     2f
    mov     r0, r5
    bl      do_exit
1:  b       1b
2:  b       ret_to_user
    .size ret_from_kernel_thread, .-ret_from_kernel_thread

@ A forked user task starts here: r0 = the task switched away from, sp =
@ its copy of the parent's register frame (r0 = 0).
    .global ret_from_fork
    .type ret_from_fork, %function
ret_from_fork:
    bl      schedule_tail
    bl      fork_child_first_run
    b       ret_to_user
    .size ret_from_fork, .-ret_from_fork
